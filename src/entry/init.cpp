#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
SEXP _korvane_kor_gibbs_cpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                            SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _korvane_kor_stab_cpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

// The registration table stores every routine as DL_FUNC; going through void (*)(void), the
// one function type that converts to and from every other, keeps the cast warning-free.
template <typename F>
static DL_FUNC as_dl_func(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

static const R_CallMethodDef call_entries[] = {
    {"_korvane_kor_gibbs_cpp", as_dl_func(&_korvane_kor_gibbs_cpp), 16},
    {"_korvane_kor_stab_cpp", as_dl_func(&_korvane_kor_stab_cpp), 11},
    {NULL, NULL, 0}};

extern "C" void R_init_korvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
