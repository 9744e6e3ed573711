/*
 * Holds the list of model types, sorted as they register, and answers lookups by model name,
 * timeline verb or option name. Each lookup walks the list in installation order, so the first
 * match wins if two types declare the same name.
 */
#include "Model.h"

#include <algorithm>
#include <cstring>

namespace korsim {

namespace {

std::vector<const ModelType *> &Registry() {
  static std::vector<const ModelType *> registry;
  return registry;
}

}  // namespace

void RegisterModel(const ModelType *type) {
  std::vector<const ModelType *> &registry = Registry();
  // Finds the first entry that must follow the new one: with order 500 "lamp" and order 600 "gpio"
  // present, order 500 "storage" goes between them.
  auto at = std::find_if(registry.begin(), registry.end(), [type](const ModelType *other) {
    return other->order > type->order || (other->order == type->order && std::strcmp(other->name, type->name) > 0);
  });
  registry.insert(at, type);
}

const std::vector<const ModelType *> &RegisteredModels() { return Registry(); }

const ModelType *FindModelType(const std::string &name) {
  for (const ModelType *type : Registry()) {
    if (name == type->name) return type;
  }
  return nullptr;
}

const ModelType *FindTimelineVerb(const std::string &name, const TimelineVerb **verb) {
  for (const ModelType *type : Registry()) {
    for (const TimelineVerb &v : type->verbs) {
      if (name != v.name) continue;
      if (verb != nullptr) *verb = &v;
      return type;
    }
  }
  return nullptr;
}

const ModelOption *FindModelOption(const std::string &name) {
  for (const ModelType *type : Registry()) {
    for (const ModelOption &option : type->options) {
      if (name == option.name) return &option;
    }
  }
  return nullptr;
}

}  // namespace korsim
