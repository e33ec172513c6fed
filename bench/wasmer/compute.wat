;; A compute-heavy function for the slicing benchmark: n rounds of a 32-bit xorshift generator
;; folded into a checksum, all in locals (no memory, no calls).
(module
  (func (export "mix") (param $n i32) (result i32)
    (local $x i32)
    (local $sum i32)
    i32.const 2463534242
    local.set $x
    (block $done
      (loop $next
        local.get $n
        i32.eqz
        br_if $done
        local.get $x
        local.get $x
        i32.const 13
        i32.shl
        i32.xor
        local.set $x
        local.get $x
        local.get $x
        i32.const 17
        i32.shr_u
        i32.xor
        local.set $x
        local.get $x
        local.get $x
        i32.const 5
        i32.shl
        i32.xor
        local.set $x
        local.get $sum
        local.get $x
        i32.add
        local.set $sum
        local.get $n
        i32.const 1
        i32.sub
        local.set $n
        br $next))
    local.get $sum)
)
