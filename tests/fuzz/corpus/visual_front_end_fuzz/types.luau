type T<U> = {[string]: U}
local function f<T>(a: T, ...: number): (T, number) return a :: any, 1 end
local s = [==[
]]]==] .. "\x41\u{1F600}\z
  end"
repeat local q = 0b101 continue until true
