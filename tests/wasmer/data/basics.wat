;; Exported functions of every numeric type, traps and a memory with data.
(module
  (memory (export "memory") 1 4)
  (data (i32.const 16) "Hello, wasm! \e2\9c\93\00")
  (data (i32.const 64) "bad \ff\fe bytes\00")

  (func (export "add") (param i32 i32) (result i32)
    local.get 0 local.get 1 i32.add)
  (func $fib (export "fib") (param i32) (result i32)
    local.get 0 i32.const 2 i32.lt_s
    if (result i32)
      local.get 0
    else
      local.get 0 i32.const 1 i32.sub call $fib
      local.get 0 i32.const 2 i32.sub call $fib
      i32.add
    end)
  (func (export "add64") (param i64 i64) (result i64)
    local.get 0 local.get 1 i64.add)
  (func (export "mulf32") (param f32 f32) (result f32)
    local.get 0 local.get 1 f32.mul)
  (func (export "divf64") (param f64 f64) (result f64)
    local.get 0 local.get 1 f64.div)
  (func (export "div_s") (param i32 i32) (result i32)
    local.get 0 local.get 1 i32.div_s)
  (func (export "swap") (param i32 i64) (result i64 i32)
    local.get 1 local.get 0)
  (func (export "nothing"))
  (func (export "crash") unreachable)
  (func $forever (export "recurse") (param i32) (result i32)
    local.get 0 i32.const 1 i32.add call $forever)
  (func (export "load_far") (result i32)
    i32.const 1000000 i32.load)
  (func (export "load8") (param i32) (result i32)
    local.get 0 i32.load8_u)
  (func (export "store8") (param i32 i32)
    local.get 0 local.get 1 i32.store8)
  (func (export "grow") (param i32) (result i32)
    local.get 0 memory.grow)
  (func (export "pages") (result i32)
    memory.size)
  (func (export "simd") (param v128) (result i32)
    i32.const 0)
  (global (export "counter") (mut i32) (i32.const 7))
  (table (export "table") 1 funcref)
)
