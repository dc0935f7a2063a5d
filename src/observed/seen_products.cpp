// Products of the weight table with vectors over the observed cells alone. The weights are
// 0 in every empty cell, so the dense products add exact zeros there; on a trial with 5 %
// of its cells observed they spend 95 % of their passes on them. Each sum here adds the
// same products in the same order as the dense product (BLAS's gemv adds the columns of a
// row in column order, and the rows of a column in row order; Armadillo's row sums add the
// columns in order), so the results agree with it to the last bit.
#include "observed/observed_types.h"

namespace {

// out_r = sum over the cells c seen in line r of cell(r, c), in the order of c.
template <typename Cell>
arma::vec seen_sums(const SeenCells& seen, arma::uword n_lines, Cell cell) {
  arma::vec out(n_lines);
  for (arma::uword r = 0; r < n_lines; ++r) {
    double s = 0.0;
    for (arma::uword p = seen.start[r]; p < seen.start[r + 1]; ++p) s += cell(r, seen.index[p]);
    out(r) = s;
  }
  return out;
}

}  // namespace

arma::vec seen_row_times(const SeenCells& by_row, const arma::mat& w, const arma::vec& v) {
  return seen_sums(by_row, w.n_rows,
                   [&](arma::uword i, arma::uword j) { return w.at(i, j) * v(j); });
}

arma::vec seen_row_times(const SeenCells& by_row, const arma::mat& w, const arma::mat& e,
                         const arma::vec& v) {
  return seen_sums(by_row, w.n_rows,
                   [&](arma::uword i, arma::uword j) { return w.at(i, j) * e.at(i, j) * v(j); });
}

arma::vec seen_col_times(const SeenCells& by_col, const arma::mat& w, const arma::vec& a) {
  return seen_sums(by_col, w.n_cols,
                   [&](arma::uword j, arma::uword i) { return w.at(i, j) * a(i); });
}

arma::vec seen_col_times(const SeenCells& by_col, const arma::mat& w, const arma::mat& e,
                         const arma::vec& a) {
  return seen_sums(by_col, w.n_cols,
                   [&](arma::uword j, arma::uword i) { return w.at(i, j) * e.at(i, j) * a(i); });
}

arma::vec seen_row_sums(const SeenCells& by_row, const arma::mat& w) {
  return seen_sums(by_row, w.n_rows, [&](arma::uword i, arma::uword j) { return w.at(i, j); });
}

arma::vec seen_row_sums(const SeenCells& by_row, const arma::mat& w, const arma::mat& e) {
  return seen_sums(by_row, w.n_rows,
                   [&](arma::uword i, arma::uword j) { return w.at(i, j) * e.at(i, j); });
}

void seen_row_products(const SeenCells& by_row, const arma::mat& w, const arma::mat& e,
                       const arma::vec& g, SeenRowProducts& out) {
  const arma::uword n = w.n_rows;
  out.we.set_size(n);
  out.wg.set_size(n);
  out.wg2.set_size(n);
  out.weg.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    double we = 0.0;
    double wg = 0.0;
    double wg2 = 0.0;
    double weg = 0.0;
    for (arma::uword p = by_row.start[i]; p < by_row.start[i + 1]; ++p) {
      const arma::uword j = by_row.index[p];
      const double wij = w.at(i, j);
      const double wije = wij * e.at(i, j);
      we += wije;
      wg += wij * g(j);
      wg2 += wij * (g(j) * g(j));
      weg += wije * g(j);
    }
    out.we(i) = we;
    out.wg(i) = wg;
    out.wg2(i) = wg2;
    out.weg(i) = weg;
  }
}

// Column by column, the table's order in memory; each cell's update does not depend on the
// order.
void add_rank_one_seen(const SeenCells& by_col, arma::mat& m, double scale, const arma::vec& a,
                       const arma::vec& b) {
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    const double sb = scale * b(j);
    double* col = m.colptr(j);
    for (arma::uword p = by_col.start[j]; p < by_col.start[j + 1]; ++p) {
      const arma::uword i = by_col.index[p];
      col[i] += sb * a(i);
    }
  }
}

void add_to_rows_seen(const SeenCells& by_col, arma::mat& m, const arma::vec& v) {
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    double* col = m.colptr(j);
    for (arma::uword p = by_col.start[j]; p < by_col.start[j + 1]; ++p) {
      const arma::uword i = by_col.index[p];
      col[i] += v(i);
    }
  }
}

void seen_weighted_gram(const SeenCells& by_col, arma::uword j, const arma::mat& w,
                        const arma::mat& a, arma::mat& out) {
  const arma::uword q = a.n_cols;
  out.zeros(q, q);
  for (arma::uword c = 0; c < q; ++c) {
    for (arma::uword b = 0; b < q; ++b) {
      double s = 0.0;
      for (arma::uword p = by_col.start[j]; p < by_col.start[j + 1]; ++p) {
        const arma::uword i = by_col.index[p];
        s += a.at(i, b) * (a.at(i, c) * w.at(i, j));
      }
      out.at(b, c) = s;
    }
  }
}

double seen_interaction(const AmmiState& s, arma::uword i, arma::uword j) {
  double f = 0.0;
  for (arma::uword l = 0; l < s.lambda.n_elem; ++l) {
    f += s.gamma.at(j, l) * (s.alpha.at(i, l) * s.lambda(l));
  }
  return f;
}

void model_resid_seen(const ObservedTables& tab, const AmmiState& state, arma::mat& out) {
  fill_seen(tab, out, [&](arma::uword i, arma::uword j) {
    return (((tab.mean.at(i, j) - state.tau(i)) - state.delta(j)) - state.mu) -
           seen_interaction(state, i, j);
  });
}
