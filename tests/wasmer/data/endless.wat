;; An endless loop that first tells the host it has started, and a finite loop long enough to
;; span many of the slices a call runs in.
(module
  (import "env" "started" (func $started))
  (func (export "spin")
    call $started
    (loop $again
      br $again))
  (func (export "count") (param $n i32) (result i32)
    (local $i i32)
    (local $sum i32)
    (block $done
      (loop $next
        local.get $i
        local.get $n
        i32.ge_u
        br_if $done
        local.get $sum
        local.get $i
        i32.add
        local.set $sum
        local.get $i
        i32.const 1
        i32.add
        local.set $i
        br $next))
    local.get $sum)
)
