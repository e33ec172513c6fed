;; Imports a global, which the runtime cannot provide.
(module
  (import "env" "g" (global i32))
)
