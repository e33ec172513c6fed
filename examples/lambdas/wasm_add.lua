-- WebAssembly: adds two numbers of the event in a tiny module exporting `add`.
-- Call: varnok-lambda-call wasm_add '{"a":2,"b":40}'
local wasmer = require("wasmer")

-- (module (func (export "add") (param i32 i32) (result i32)
--   local.get 0 local.get 1 i32.add))
local ADD_MODULE = "\0asm\1\0\0\0\1\7\1\96\2\127\127\1\127\3\2\1\0\7\7\1\3add\0\0"
  .. "\10\9\1\7\0\32\0\32\1\106\11"

return {
  handler = function(event, context)
    local store = wasmer.Store()
    local instance = wasmer.Instance(wasmer.Module(store, ADD_MODULE))
    return { sum = instance.exports.add(event.a or 0, event.b or 0) }
  end,
}
