-- wrk script: 16 copies of the request written at once per round trip (wrk counts each reply).
-- usage: wrk -t1 -c64 -d10s -s bench/pipeline.lua http://127.0.0.1:8080/teiler/12
init = function(args)
    local r = {}
    for i = 1, 16 do r[i] = wrk.format(nil, wrk.path) end
    req = table.concat(r)
end
request = function() return req end
