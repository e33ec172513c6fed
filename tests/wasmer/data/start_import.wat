;; A start function that calls the host while the instance is being made.
(module
  (import "env" "hello" (func $hello (param i32)))
  (func $start i32.const 17 call $hello)
  (start $start)
)
