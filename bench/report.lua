-- Shared by the wrk scripts: prints one machine-readable line per run,
-- "RESULT key=value ...", with the HTTP statuses and the JSON "status" values
-- that a script's response() counted in each thread.

local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

local function merge(into, counts)
   for key, n in pairs(counts or {}) do
      into[key] = (into[key] or 0) + n
   end
end

local function format(counts)
   local keys = {}
   for key in pairs(counts) do
      table.insert(keys, key)
   end
   if #keys == 0 then
      return "-"
   end
   table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
   local parts = {}
   for _, key in ipairs(keys) do
      table.insert(parts, tostring(key) .. ":" .. counts[key])
   end
   return table.concat(parts, ",")
end

-- Percentage of answers that took less than `us` microseconds, to 0.5 %.
local function share_below(latency, us)
   local share = 0
   for p = 0.5, 100, 0.5 do
      if latency:percentile(p) >= us then
         break
      end
      share = p
   end
   return share
end

function done(summary, latency, requests)
   local codes, jsons = {}, {}
   for _, thread in ipairs(threads) do
      merge(codes, thread:get("codes"))
      merge(jsons, thread:get("jsons"))
   end
   local e = summary.errors
   io.write(string.format(
      "RESULT requests=%d seconds=%.6f mean_ms=%.4f p50_ms=%.4f p99_ms=%.4f max_ms=%.4f " ..
      "under_1ms_pct=%.1f connect=%d read=%d write=%d timeout=%d http_errors=%d codes=%s json=%s\n",
      summary.requests, summary.duration / 1e6, latency.mean / 1000,
      latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000,
      share_below(latency, 1000),
      e.connect, e.read, e.write, e.timeout, e.status, format(codes), format(jsons)))
end
