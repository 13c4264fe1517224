/*
 * Rethrows the stored exception and lets the first matching catch clause choose its text; null
 * returns early, since rethrowing requires an exception.
 */
#include "common/core/exception.h"

namespace kelto::core {

std::string ExceptionText(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kelto::core
