# The AMMI1, trace and term-size views of plot.korvane_ammi().

ammi1_data <- function(genotype_means, environment_means, terms, probs) {
  g <- column_summary(genotype_means, probs)
  e <- column_summary(environment_means, probs)
  gs <- column_summary(scaled_scores(terms, "alpha", 1), probs)
  es <- column_summary(scaled_scores(terms, "gamma", 1), probs)
  side <- function(m, s, kind) {
    data.frame(kind = kind, label = m$label, x = m$mean, x_lower = m$lower,
               x_upper = m$upper, y = s$mean, y_lower = s$lower, y_upper = s$upper,
               stringsAsFactors = FALSE)
  }
  rbind(side(g, gs, "genotype"), side(e, es, "environment"))
}

ammi1_plot <- function(fit, probs, labels = NULL, top = NULL) {
  check_fit(fit, "ammi", "x")
  check_terms(fit, 1)
  means <- genotype_mean_draws(fit)
  named <- labelled_points(labels, top, colMeans(means), fit$data$environments)
  d <- ammi1_data(means, environment_mean_draws(fit), term_draws(fit), probs)
  d$kind <- factor(d$kind, c("genotype", "environment"))
  d$show <- (d$kind == "genotype" & d$label %in% named$genotypes) |
    (d$kind == "environment" & d$label %in% named$environments)
  many <- nrow(d) > 60
  grand <- mean(d$x[d$kind == "genotype"])
  ggplot2::ggplot(d, ggplot2::aes(.data$x, .data$y, colour = .data$kind)) +
    ggplot2::geom_hline(yintercept = 0, colour = "grey60") +
    ggplot2::geom_vline(xintercept = grand, colour = "grey60", linetype = "dashed") +
    ggplot2::geom_linerange(ggplot2::aes(ymin = .data$y_lower, ymax = .data$y_upper),
                            alpha = if (many) 0.25 else 0.5) +
    ggplot2::geom_linerange(ggplot2::aes(xmin = .data$x_lower, xmax = .data$x_upper),
                            alpha = if (many) 0.25 else 0.5) +
    ggplot2::geom_point(ggplot2::aes(shape = .data$kind), size = if (many) 1.4 else 2) +
    ggrepel::geom_text_repel(ggplot2::aes(label = ifelse(.data$show, .data$label, "")),
                             size = 3, max.overlaps = Inf, seed = 1, show.legend = FALSE,
                             bg.colour = "white", bg.r = 0.12, min.segment.length = 0.2) +
    ggplot2::scale_colour_manual(values = c(genotype = genotype_colour,
                                            environment = environment_colour),
                                 limits = c("genotype", "environment"), name = NULL) +
    ggplot2::scale_shape_manual(values = c(genotype = 17, environment = 16),
                                limits = c("genotype", "environment"), name = NULL) +
    ggplot2::labs(x = sprintf("Mean %s", fit$data$response),
                  y = "PC1: sqrt(lambda1) x score",
                  title = sprintf("AMMI1 plot of %s", fit$data$response),
                  subtitle = sprintf("Posterior means with %g%% credible intervals; dashed: grand mean",
                                     100 * probs)) +
    korvane_theme()
}

# Long table of the scalar parameters whose mixing matters most, with chain and
# position within the chain (draws are stacked chain after chain).
trace_data <- function(fit) {
  cols <- list(mu = as.numeric(stack_draws(fit, "mu")))
  q <- fit$n_terms %||% 0L
  if (q > 0) {
    lam <- term_draws(fit, "lambda")$lambda
    for (k in colnames(lam)) cols[[sprintf("lambda[%s]", k)]] <- lam[, k]
  }
  s2 <- sigma2_draws(fit)
  if (is.null(dim(s2)) || ncol(s2) == 1L) {
    cols[["sigma2"]] <- as.numeric(s2)
  } else {
    cols[["mean sigma2_j"]] <- rowMeans(s2)
  }
  n_draws <- length(cols$mu)
  chains <- fit$chains %||% 1L
  if (n_draws %% chains != 0) {
    cli::cli_abort("The fit holds {n_draws} draws, which cannot be split into {chains} chains.")
  }
  per_chain <- n_draws %/% chains
  data.frame(
    parameter = factor(rep(names(cols), each = n_draws), levels = names(cols)),
    value = unlist(cols, use.names = FALSE),
    chain = factor(rep(rep(seq_len(chains), each = per_chain), length(cols))),
    draw = rep(rep(seq_len(per_chain), chains), length(cols))
  )
}

ammi_trace_plot <- function(fit) {
  check_fit(fit, "ammi", "x")
  d <- trace_data(fit)
  ggplot2::ggplot(d, ggplot2::aes(.data$draw, .data$value, colour = .data$chain)) +
    ggplot2::geom_line(linewidth = 0.3, alpha = 0.8) +
    ggplot2::facet_wrap(~parameter, scales = "free_y", ncol = 1) +
    ggplot2::labs(x = "Kept draw", y = NULL, colour = "Chain",
                  title = "Trace plots") +
    korvane_theme()
}

ammi_lambda_plot <- function(fit, probs) {
  check_fit(fit, "ammi", "x")
  check_terms(fit, 1)
  lam <- term_draws(fit, "lambda")$lambda
  terms <- colnames(lam)
  if (is.null(terms)) terms <- sprintf("PC%d", seq_len(ncol(lam)))
  colnames(lam) <- terms
  d <- data.frame(term = factor(rep(terms, each = nrow(lam)), levels = rev(terms)),
                  value = as.numeric(lam))
  s <- column_summary(lam, probs)
  s$term <- factor(s$label, levels = rev(terms))
  ggplot2::ggplot(d, ggplot2::aes(.data$value, .data$term)) +
    ggplot2::geom_violin(fill = "grey85", colour = "grey50", scale = "width") +
    ggplot2::geom_pointrange(data = s, ggplot2::aes(x = .data$mean, xmin = .data$lower,
                                                    xmax = .data$upper),
                             colour = genotype_colour) +
    ggplot2::expand_limits(x = 0) +
    ggplot2::labs(x = "lambda (size of the term)", y = NULL,
                  title = "Posterior of the multiplicative term sizes",
                  subtitle = sprintf("Mean and %g%% credible interval", 100 * probs)) +
    korvane_theme()
}
