#include "api/store_call.h"

#include "api/request_body.h"
#include "base/error.h"
#include "store/pool.h"

namespace korvanta::api {

void writeStoreFailure(Response& w, const std::exception_ptr& err, OnStoreFailure how) {
  if (how == OnStoreFailure::NoRowsIs404 && base::is(err, store::ErrNoRows)) {
    writeErrorMsg(w, 404, kUnavailable);
    return;
  }
  writeErrorMsg(w, how == OnStoreFailure::Reply400 ? 400 : 500, base::message(err));
}

}  // namespace korvanta::api
