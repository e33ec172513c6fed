;; A memory without a declared maximum: growth stops at the runtime's page limit.
(module
  (memory (export "memory") 1)
  (func (export "grow") (param i32) (result i32)
    local.get 0 memory.grow)
)
