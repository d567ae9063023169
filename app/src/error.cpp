/*
 * Turns core and framework failures into CommandErrors, with the fixed code "app" for framework
 * ones.
 */
#include "quarvel/app/error.hpp"

namespace quarvel::app {

CommandError CommandError::from(core::CoreError error) { return {error.code(), error.text()}; }

CommandError CommandError::from(FrameworkError error) { return {"app", std::move(error.message)}; }

}  // namespace quarvel::app
