-- A wrk script that gives every request its own message number, so that a
-- bounded web load through wrk can be checked message by message.
--
--   wrk -t T -c C -d 600s -s wrk_numbered.lua URL -- COUNT TEMPLATE ACCEPT DONEFILE T
--
-- Thread t of T sends messages t, t+T, t+2T ... below COUNT: a GET of
-- TEMPLATE with "@R@" replaced by the number modulo 10^7 in seven digits
-- and "@N@" by the number.  An answer is accepted when its status is 2xx
-- and its body holds ACCEPT.  A connection that asks once the thread's
-- numbers are all given out waits (delay) until the thread stops, so that
-- no idle request weighs on the server; should one go, it is a GET of
-- "/quor-wrk-idle", which both gateways answer 404 and which is not counted.  When every number of a thread is
-- answered, the thread appends "done ID ACCEPTED REFUSED" to DONEFILE and
-- stops; the caller ends wrk (SIGINT) once every thread is done.
local threads = {}
local nextId = 0

function setup(thread)
  thread:set("id", nextId)
  nextId = nextId + 1
  table.insert(threads, thread)
end

local count, step, template, acceptText, donePath
local number, share, accepted, refused, finished

function init(args)
  count = tonumber(args[1])
  template = args[2]
  acceptText = args[3]
  donePath = args[4]
  step = tonumber(args[5])
  -- wrk asks the first thread for one request before the run to see
  -- whether the script pipelines; that one is never sent, so it gets a
  -- number of its own below 0.
  number = id
  if id == 0 then number = -step end
  share = 0
  if id < count then share = math.floor((count - 1 - id) / step) + 1 end
  accepted, refused, finished = 0, 0, false
  if share == 0 then Finish() end
end

function Finish()
  finished = true
  local f = io.open(donePath, "a")
  f:write(string.format("done %d %d %d\n", id, accepted, refused))
  f:close()
  wrk.thread:stop()
end

function delay()
  if number >= count then return 600000 end
  return 0
end

function request()
  local i = number
  if i >= count then return wrk.format("GET", "/quor-wrk-idle") end
  number = number + step
  if i < 0 then return wrk.format("GET", "/quor-wrk-idle") end
  local path = template:gsub("@R@", string.format("%07d", i % 10000000))
  path = path:gsub("@N@", tostring(i))
  return wrk.format("GET", path)
end

function response(status, headers, body)
  if status == 404 or finished then return end
  if status >= 200 and status < 300 and body and body:find(acceptText, 1, true) then
    accepted = accepted + 1
  else
    refused = refused + 1
  end
  if accepted + refused >= share then Finish() end
end
