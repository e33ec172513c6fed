;; Asks for more pages up front than the runtime allows.
(module
  (memory 2000)
)
