;; Grows its memory a page at a time until memory.grow refuses, and returns the pages it has
;; then, all in one call (so across many slices). `pages_after_host` asks the host in between.
(module
  (import "host" "touch" (func $touch))
  (memory (export "memory") 1)
  (func (export "fill") (result i32)
    (block $full
      (loop $more
        (br_if $full (i32.eq (memory.grow (i32.const 1)) (i32.const -1)))
        (br $more)))
    (memory.size))
  (func (export "fill_calling_host") (result i32)
    (block $full
      (loop $more
        (call $touch)
        (br_if $full (i32.eq (memory.grow (i32.const 1)) (i32.const -1)))
        (br $more)))
    (memory.size))
  (func (export "grow") (param i32) (result i32)
    local.get 0 memory.grow)
)
