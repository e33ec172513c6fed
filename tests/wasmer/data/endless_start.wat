;; A start function that tells the host it has started, then never returns: instantiation
;; must still stop with its call.
(module
  (import "env" "started" (func $started))
  (func $start
    call $started
    (loop $again
      br $again))
  (start $start)
)
