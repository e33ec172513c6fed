;; Starts with 16 MiB of memory.
(module
  (memory (export "memory") 256)
)
