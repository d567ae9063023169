/*
 * Fills the framework's configuration from constants: one initially hidden main window, the
 * content security policy, the build and bundle settings and the updater's options. Nothing is
 * read from disk or the environment, so repeated calls give equal values.
 */
#include "quarvel/app/context.hpp"

namespace quarvel::app {

namespace {

// Images are admitted both by the qvrl scheme and by its http origin, since a web view may use
// either form. Scripts have no directive here and fall under default-src.
std::string content_security_policy() {
  return "default-src 'self'; img-src 'self' qvrl: " + std::string(builtin::image_http_origin) +
         " data:; style-src 'self' 'unsafe-inline'";
}

}  // namespace

framework::ApplicationConfig application_config() {
  framework::ApplicationConfig config;
  config.product_name = "Quarvel";
  config.version = "0.1.0";
  config.identifier = std::string(builtin::identifier);

  framework::WindowSettings window;
  // permission_table grants its commands to the window label main, so the two texts must stay
  // equal.
  window.label = "main";
  window.url = "index.html";
  window.title = "Quarvel";
  window.width = 1200;
  window.height = 760;
  window.min_width = 900;
  window.min_height = 600;
  window.visible = false;
  config.app.windows.push_back(window);

  config.app.security.csp = content_security_policy();
  config.app.security.freeze_prototype = false;
  config.app.security.dangerous_disable_asset_csp_modification = false;
  config.app.security.asset_protocol_enabled = false;
  config.app.with_global_interface = false;

  config.build.frontend_dist = "../dist";
  config.build.dev_url = "http://localhost:1420/";

  config.bundle.active = true;
  config.bundle.targets = "all";
  config.bundle.create_updater_artifacts = false;
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

  config.plugins["updater"] = framework::Json{{"pubkey", std::string(builtin::updater_key)},
                                              {"requireSignedVersion", true}};
  return config;
}

}  // namespace quarvel::app
