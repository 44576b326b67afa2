local x: number = if a then 1 else 2
x += 1
for k, v in t do if v then continue end end
print(`a{x}b`)
