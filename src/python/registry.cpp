/*
 * Keeps two process-wide lists of module items, public and private, that static registration
 * objects fill before the module is built, and makes the items that describe a fast-call function
 * or a class builder.
 */
#include "python/registry.hpp"

#include <string>

namespace quillon::python {

std::vector<ModuleItem>& registered_items() {
  // A function-local static is constructed on its first call, so Registration objects in other
  // files can append here during their own static initialization whatever order the files are
  // initialized in.
  static std::vector<ModuleItem> items;
  return items;
}

Registration::Registration(std::initializer_list<ModuleItem> items) {
  for (const auto& item : items) registered_items().push_back(item);
}

std::vector<ModuleItem>& private_items() {
  static std::vector<ModuleItem> items;
  return items;
}

PrivateRegistration::PrivateRegistration(std::initializer_list<ModuleItem> items) {
  for (const auto& item : items) private_items().push_back(item);
}

ModuleItem function_item(const SignatureView& sig, FastFunction fn, const char* prose) {
  // Method definitions and docstrings must outlive the module: they live for the process.
  auto* doc = new std::string(make_doc(sig, prose));
  // Casting through a plain function pointer lets the fast-call signature be stored as a
  // PyCFunction; METH_FASTCALL | METH_KEYWORDS tells Python which signature to call it with.
  auto* def = new PyMethodDef{sig.name, reinterpret_cast<PyCFunction>(
                                            reinterpret_cast<void (*)()>(fn)),
                              METH_FASTCALL | METH_KEYWORDS, doc->c_str()};
  return ModuleItem{sig.name, def, nullptr};
}

ModuleItem class_item(const char* name, PyTypeObject* (*build)()) {
  return ModuleItem{name, nullptr, build};
}

}  // namespace quillon::python
