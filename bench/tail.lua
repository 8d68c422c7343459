-- One request per round trip, as wrk sends without a script, and the 99.9th percentile of
-- the latency in microseconds at the end (wrk's own --latency stops at the 99th).
done = function(summary, latency, requests)
    io.write(string.format("p99.9 %d\n", latency:percentile(99.9)))
end
