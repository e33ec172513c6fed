;; A function whose params Lua can pass but whose result it cannot take.
(module
  (func (export "wide") (param i32) (result v128)
    v128.const i32x4 0 0 0 0))
