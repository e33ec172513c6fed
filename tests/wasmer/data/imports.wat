;; Host functions written in Lua, called from WebAssembly.
(module
  (import "env" "add" (func $add (param i32 i32) (result i32)))
  (import "env" "log" (func $log (param i32 f64)))
  (import "env" "fail" (func $fail))
  (import "env" "twice" (func $twice (param i64) (result i64)))

  (func (export "call_add") (param i32 i32) (result i32)
    local.get 0 local.get 1 call $add)
  (func (export "call_log") (param i32)
    local.get 0 f64.const 0.5 call $log)
  (func (export "call_fail") (result i32)
    call $fail
    i32.const 1)
  (func (export "call_twice") (param i64) (result i64)
    local.get 0 call $twice)
)
