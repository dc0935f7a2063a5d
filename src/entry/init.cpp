// Registration of the .Call routines, from the list in routines.h; dynamic symbol lookup
// is off, so the host finds only these.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "entry/call.h"
#include "entry/routines.h"

namespace {

// The registration table stores every routine as DL_FUNC; going through void (*)(void), the
// one function type that converts to and from every other, keeps the cast warning-free.
template <typename F>
DL_FUNC as_dl_func(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

template <typename List>
struct CallTable;

template <typename... Routine>
struct CallTable<RoutineList<Routine...>> {
  static constexpr std::size_t size = sizeof...(Routine) + 1;
  static const R_CallMethodDef* entries() {
    static const R_CallMethodDef table[size] = {
        {Routine::name, as_dl_func(&EntryPoint<Routine>::call), EntryPoint<Routine>::arity}...,
        {NULL, NULL, 0}};
    return table;
  }
};

}  // namespace

extern "C" void R_init_korvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallTable<Routines>::entries(), NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
