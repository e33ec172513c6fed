-- LuaSocket: fetches a URL given in the event and returns the status and body size.
-- Call: varnok-lambda-call http_get '{"url":"http://127.0.0.1:3002/"}'
local http = require("socket.http")
local ltn12 = require("ltn12")

return {
  handler = function(event, context)
    local chunks = {}
    local ok, code, headers = http.request({
      url = event.url,
      sink = ltn12.sink.table(chunks),
    })
    if not ok then
      return { error = tostring(code) }
    end
    local body = table.concat(chunks)
    return { status = code, bytes = #body, content_type = headers and headers["content-type"] }
  end,
}
