;; Recursion through the host: down(n) calls env.back(n - 1), which calls down again.
(module
  (import "env" "back" (func $back (param i32) (result i32)))
  (func (export "down") (param i32) (result i32)
    local.get 0 i32.eqz
    if (result i32)
      i32.const 0
    else
      local.get 0 i32.const 1 i32.sub call $back
      i32.const 1 i32.add
    end)
)
