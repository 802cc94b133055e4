// The stand-in's WebView2 objects that the loader's entry points create.
#pragma once

#include "com.hpp"

namespace standin {

// Called on the UI thread once the harness has accepted the session: gives the environment.
Ref<ICoreWebView2Environment> make_environment(std::shared_ptr<Session> session,
                                               std::string browser_version, std::string user_agent);

}  // namespace standin
