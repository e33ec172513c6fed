-- Makes `require "periphery"` give the four peripheral classes in one table.
local GPIO = require("periphery.GPIO")
local I2C = require("periphery.I2C")
local LED = require("periphery.LED")
local Serial = require("periphery.Serial")
package.preload["periphery"] = function()
  return { GPIO = GPIO, I2C = I2C, LED = LED, Serial = Serial }
end
