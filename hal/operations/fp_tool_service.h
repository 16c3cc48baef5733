// A tool service of the facade as the facade and the flows see it: the
// extension socket service or the sidecar bridge, both in hal/tool_services, which
// stand on the facade. The facade creates the one its configuration asks for
// when it opens, through the factory its owner hands in, and deletes it when
// it goes; the flows' test assistant sends reports through it.
#pragma once

#include <cstdint>

class fpDameonImpl;
class fpTacImpl;
class thread_task;

class fpToolService {
 public:
  fpToolService() = default;
  virtual ~fpToolService();
  fpToolService(const fpToolService&) = delete;
  fpToolService& operator=(const fpToolService&) = delete;

  // The facade's stop handshake brackets its wait for the worker with these
  // (a report that waits for a client must not hold the worker).
  virtual void begin_worker_stop();
  virtual void end_worker_stop();
  // No work reaches the worker or the test interface from this service once
  // it returns; the facade calls it before it stops the worker for good.
  virtual void stop_posting() = 0;
  // Reports of the test assistant (worker): an authentication's outcome and
  // extended information {i32 length; length bytes}.
  virtual int32_t report_auth_result(int32_t fid, int32_t auth_time);
  virtual int32_t report_ext_info(int32_t subid, const int32_t* info) = 0;
};

enum fp_tool_service_kind {
  FP_TOOL_SERVICE_SOCKET = 0,  // the extension socket service
  FP_TOOL_SERVICE_SVC2 = 1,    // the sidecar bridge
};

// Makes the tool service of `kind` for the facade `daemon` (null without
// memory). Runs under the facade's lock.
typedef fpToolService* (*fp_tool_service_factory)(int32_t kind, thread_task* worker, fpTacImpl* tac,
                                                  fpDameonImpl* daemon);
