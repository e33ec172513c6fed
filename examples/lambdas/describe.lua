-- inspect: renders the event as readable Lua text, e.g. for debugging a caller.
-- Call: varnok-lambda-call describe '{"list":[1,2],"nested":{"ok":true}}'
local inspect = require("inspect")

return {
  handler = function(event, context)
    return { text = inspect(event) }
  end,
}
