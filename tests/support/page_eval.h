// Reading the HUD page back in tests: runs a script in a web view and returns
// its value as text, iterating the main context until it answers (5 s at most).
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desktop/gobject_ptr.h"
#include "support/session_support.h"

namespace kesh::test {

inline std::string evalInPage(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::string text;
  };
  auto r = std::make_shared<Result>();
  // Kept alive by the callback, which always runs, even after a timeout here.
  auto holder = std::make_unique<std::shared_ptr<Result>>(r);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
        if (JSCValue* v =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
          desktop::GCharPtr s(jsc_value_to_string(v));
          (*r)->text = s ? s.get() : "";
          g_object_unref(v);
        }
        (*r)->done = true;
      },
      holder.release());
  pumpUntil([&] { return r->done; }, 5);
  return r->text;
}

}  // namespace kesh::test
