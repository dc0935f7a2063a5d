# The model as a practitioner writes it in JAGS: a plot-level normal likelihood (one
# precision, or one per environment), sum-to-zero main effects by centring, and Q bilinear
# terms u_k v_k' with centred but otherwise unconstrained normal vectors (the sizes and
# orthonormal scores are derived afterwards, from the singular values of the interaction);
# JAGS's default samplers, no extra modules.
jags_model <- function(by_env) {
  paste0("
model {
  for (n in 1:N) {
    y[n] ~ dnorm(m[gen[n], env[n]], ", if (by_env) "prec[env[n]]" else "prec", ")
  }
  for (i in 1:I) {
    for (j in 1:J) {
      m[i, j] <- mu + tau[i] + delta[j] + inprod(u[i, ], v[j, ])
    }
  }
  mu ~ dnorm(0, 1.0E-6)
  for (i in 1:I) { tau_raw[i] ~ dnorm(0, 0.01) }
  for (j in 1:J) { delta_raw[j] ~ dnorm(0, 0.01) }
  for (i in 1:I) { tau[i] <- tau_raw[i] - mean(tau_raw[]) }
  for (j in 1:J) { delta[j] <- delta_raw[j] - mean(delta_raw[]) }
  for (k in 1:Q) {
    for (i in 1:I) { u_raw[i, k] ~ dnorm(0, 0.1) }
    for (j in 1:J) { v_raw[j, k] ~ dnorm(0, 0.1) }
    for (i in 1:I) { u[i, k] <- u_raw[i, k] - mean(u_raw[, k]) }
    for (j in 1:J) { v[j, k] <- v_raw[j, k] - mean(v_raw[, k]) }
  }
", if (by_env) "  for (j in 1:J) {\n    prec[j] ~ dgamma(0.001, 0.001)\n    sigma2[j] <- 1 / prec[j]\n  }\n"
   else "  prec ~ dgamma(0.001, 0.001)\n  sigma2 <- 1 / prec\n", "}\n")
}
