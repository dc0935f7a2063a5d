#ifndef KORVANE_COMMON_NAMED_LIST_H
#define KORVANE_COMMON_NAMED_LIST_H

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/rcpp_armadillo.h"

// A routine's result, built element by element: the host list of the elements in the order
// they were added, under their names.
class NamedList {
 public:
  void add(const std::string& name, SEXP value) { items_.emplace_back(name, Rcpp::RObject(value)); }

  Rcpp::List list() const {
    Rcpp::List out(items_.size());
    Rcpp::CharacterVector names(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      out[i] = items_[i].second;
      names[i] = items_[i].first;
    }
    out.attr("names") = names;
    return out;
  }

 private:
  std::vector<std::pair<std::string, Rcpp::RObject>> items_;
};

// A one-column host matrix (n x 1): one-column stores never go back as plain vectors.
inline SEXP one_column_matrix(const arma::vec& v) {
  Rcpp::NumericMatrix out(static_cast<int>(v.n_elem), 1);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

#endif
