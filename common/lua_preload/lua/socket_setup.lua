-- Registers LuaSocket's modules in a fresh state. Called with the C cores and
-- the compiled LuaSocket sources; the sources are the Debian package's own.
local core, mime, headers_chunk, ltn12_chunk, url_chunk, socket_chunk, http_chunk = ...
local loaded, preload = package.loaded, package.preload
local real_require = require
local setfenv, setmetatable, rawget, rawset, pairs = setfenv, setmetatable, rawget, rawset, pairs

-- socket.headers and socket.url hang themselves off the socket table; give
-- them the C core as that table so that registering them runs nothing else.
local function with_core_as_socket(chunk)
  local env = setmetatable({
    require = function(name)
      if name == "socket" then return core end
      return real_require(name)
    end,
  }, { __index = _G, __newindex = _G })
  setfenv(chunk, env)
  return chunk
end

-- A module table that runs its chunk on first use. The loaded module keeps
-- reading and writing its settings (TIMEOUT, PROXY, ...) through this table,
-- so assignments made by scripts before or after the first use take effect.
local function lazy_module(name, chunk)
  local module = {}
  local function load()
    setmetatable(module, nil)
    local real = chunk(name)
    for key, value in pairs(real) do
      if rawget(module, key) == nil then rawset(module, key, value) end
    end
    for key in pairs(module) do rawset(real, key, nil) end
    setmetatable(real, { __index = module, __newindex = module })
  end
  setmetatable(module, {
    __index = function(self, key) load() return rawget(self, key) end,
    __newindex = function(self, key, value) load() rawset(self, key, value) end,
  })
  return module
end

loaded["socket.dns"] = core.dns
loaded["socket.headers"] = with_core_as_socket(headers_chunk)("socket.headers")
preload["ltn12"] = ltn12_chunk
loaded["mime"] = mime
preload["socket.url"] = with_core_as_socket(url_chunk)
preload["socket.except"] = function()
  return { newtry = core.newtry, protect = core.protect }
end
loaded["socket.core"] = core
-- Scripts find bind beside connect in the core table, as with LuaSocket's own
-- layout; the helper module defines it (and replaces this stand-in) on load.
core.bind = function(...)
  return real_require("socket").bind(...)
end
core.dns = real_require("socket.dns")
core.headers = real_require("socket.headers")
core.url = real_require("socket.url")
loaded["socket.http"] = lazy_module("socket.http", http_chunk)
preload["socket"] = socket_chunk
