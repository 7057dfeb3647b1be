-- Shared by the load scripts: one line that bench/run.sh reads at the end of a run:
-- RESULT requests duration_us p99_us non_2xx socket_errors
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d\n", summary.requests, summary.duration,
    latency:percentile(99), e.status, e.connect + e.read + e.write + e.timeout))
end
