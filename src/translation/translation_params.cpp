#include "translation/translation_params.h"

namespace omvi::translation {

TranslationParams clone_translation_params(const TranslationParams& params) {
  // Every member is a value or a shared pointer: a copy is the deep copy.
  return params;
}

}  // namespace omvi::translation
