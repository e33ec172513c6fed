;; Reads bytes of a memory the host provides.
(module
  (import "env" "memory" (memory 1))
  (func (export "load8") (param i32) (result i32)
    local.get 0 i32.load8_u)
  (func (export "grow") (param i32) (result i32)
    local.get 0 memory.grow)
)
