# What korvane knows about its models, in one place. Everything else asks these tables or
# dispatches on the fit's class; a new stability model is one more row of `model_table`
# (with its `kind`, the number the stability routine knows it by) and its step in the
# sampler.

# One row per model.
#   family            the fit class it belongs to (korvane_<family>) and its fitting function
#   label, detail     how summaries and plots name it
#   sampler           the sampler that runs it by default (a row of sampler_table); "auto"
#                     to choose by the trial (auto_ammi_sampler())
#   kind              the stability routine's number for the model
#   genotype_effects  whether the genotype main effects are drawn (GGE holds them at
#                     zero and lets the terms carry them, so its environment scores are not
#                     centred and it needs one term more)
#   slopes            whether each genotype has its own slope 1 + b_i
#   deviation         whether the variance of the deviations from regression is one per
#                     genotype or shared by all
model_table <- utils::read.table(header = TRUE, stringsAsFactors = FALSE, text = "
model            family    label            sampler   kind genotype_effects slopes deviation detail
ammi             ammi      AMMI             auto      NA   TRUE             NA     NA        NA
gge              ammi      GGE              auto      NA   FALSE            NA     NA        NA
eberhart_russell stability Eberhart-Russell stability 3    TRUE             TRUE   genotype  'slope and deviation variance per genotype'
finlay_wilkinson stability Finlay-Wilkinson stability 1    TRUE             TRUE   shared    'slope per genotype, shared deviation variance'
shukla           stability Shukla           stability 2    TRUE             FALSE  genotype  'stability variance per genotype'
")

# One row per sampler (see fit-engine.R for the functions that run it).
#   sampler       its name (fit$sampler, the `sampler` argument)
#   family        the family of models it samples
#   label         how print() and summary() name it
#   shrink_start  whether its chains start from the shrunken classical fit (see
#                 classical_ammi())
#   random        whether it can draw the variances of random genotype and cell effects
#                 (see random_effects())
sampler_table <- utils::read.table(header = TRUE, stringsAsFactors = FALSE, text = "
sampler   family    shrink_start random label
augment   ammi      FALSE        FALSE  'Gibbs with data augmentation (missing plots drawn each iteration)'
observed  ammi      TRUE         TRUE   'observed-data Gibbs (no imputation of empty cells)'
stability stability FALSE        FALSE  Gibbs
")

# One row per family of models, that is per fit class.
#   fitter, priors     the exported functions that fit it and build its prior settings
#   title              how printed prior settings name it
#   genotype, environment   the stored main effects of genotypes and of environments
#   law                the `keep` groups the per-draw law of a cell's plots is formed from
#                      (predictions, held-out scores, leave-one-out)
#   means              the `keep` groups the cell means are formed from (which, in a
#                      stability fit, hold the deviations of the observed cells)
family_table <- utils::read.table(header = TRUE, stringsAsFactors = FALSE, text = "
family     class              fitter         priors            title     genotype  environment law                   means
ammi       korvane_ammi       fit_ammi       ammi_priors       AMMI/GGE  tau       delta       effects,terms,scores  effects,terms,scores
stability  korvane_stability  fit_stability  stability_priors  Stability g         h           effects,regression    effects,regression,cells
")

# The quantities every fit stores, one row each, in the order they are exported.
#   dims      the labelled dimensions after the draws: genotype, environment, term,
#             variance (one per environment when the error variance is, else none) and
#             deviation (one per genotype, or one shared by all)
#   when      a property of the fit (see fit_properties()) without which the quantity is
#             stored but not exported (it holds zeros)
#   summary   "core" quantities are printed with the fit, "main" ones join them in summary()
#   units     how the quantity follows the response when the routines run on it centred and
#             scaled (see data-units.R): "location" (y), "scale" (a difference of y's),
#             "variance" (a squared one), "none" (scores, slopes), "deviance"
#   group     the `keep` group that stores it (see data-keep.R); "-" for the small
#             quantities every fit keeps: the grand mean, the variances and the deviance
variable_table <- utils::read.table(header = TRUE, stringsAsFactors = FALSE, na.strings = "-",
                                    text = "
family     variable  dims                  when              summary units     group
ammi       mu        -                     -                 core    location  -
ammi       sigma2    variance              -                 core    variance  -
ammi       sigma2_tau -                    random_genotypes  core    variance  -
ammi       sigma2_r  -                     cell_effects      core    variance  -
ammi       tau       genotype              genotype_effects  main    scale     effects
ammi       delta     environment           -                 main    scale     effects
ammi       lambda    term                  terms             core    scale     terms
ammi       alpha     genotype,term         terms             -       none      scores
ammi       gamma     environment,term      terms             -       none      scores
ammi       deviance  -                     -                 -       deviance  -
stability  mu        -                     -                 core    location  -
stability  sigma2    -                     -                 core    variance  -
stability  g         genotype              -                 main    scale     effects
stability  h         environment           -                 main    scale     effects
stability  b         genotype              slopes            -       none      regression
stability  sd2       deviation             -                 core    variance  regression
stability  d         genotype,environment  -                 -       scale     cells
stability  deviance  -                     -                 -       deviance  -
")

# Prior settings of each family, in the order the routine reads them: the rule a value
# must follow, its default (an expression in v, the variance of the response over all
# plots, mean_y, its mean, n_i, n_j, the numbers of genotypes and environments, and
# dev_var, the classical estimate of the stability models' deviation variance), how
# it follows the response (`units`, as in variable_table), what a vector-valued setting
# has one entry for (recycled to that length when `recycle`) and the property of the fit
# (see fit_properties()) without which the setting has no use and is left out (`when`).
prior_setting <- function(rule, default, units, per = NA_character_, recycle = FALSE,
                          when = NA_character_) {
  list(rule = rule, default = substitute(default), units = units, per = per,
       recycle = recycle, when = when)
}

prior_table <- list(
  ammi = list(
    mu_mean     = prior_setting("real", mean_y, "location"),
    mu_var      = prior_setting("positive", 6.25 * v, "variance"),
    tau_var     = prior_setting("positive", 6.25 * v, "variance", when = "fixed_genotypes"),
    delta_var   = prior_setting("positive", 6.25 * v, "variance"),
    lambda_mean = prior_setting("real", 0, "scale"),
    lambda_var  = prior_setting("positive", 6.25 * v * n_i * n_j, "variance"),
    nu          = prior_setting("positive", 3, "none"),
    tau_mean    = prior_setting("real_vector", 0, "scale", per = "genotype", recycle = TRUE),
    delta_mean  = prior_setting("real_vector", 0, "scale", per = "environment",
                                recycle = TRUE),
    s2          = prior_setting("positive_vector", v / 100, "variance", per = "variance"),
    # half-Cauchy priors of the standard deviations of random genotype and cell effects
    # (Gelman 2006), of scale sd(y) / 2: nearly flat from zero to there
    nu_tau      = prior_setting("positive", 1, "none", when = "random_genotypes"),
    s2_tau      = prior_setting("positive", v / 4, "variance", when = "random_genotypes"),
    nu_r        = prior_setting("positive", 1, "none", when = "cell_effects"),
    s2_r        = prior_setting("positive", v / 4, "variance", when = "cell_effects")
  ),
  # The stability routine centres the grand mean's prior at zero, which in the centred
  # units it runs in is the mean response.
  stability = list(
    mu_var      = prior_setting("positive", 6.25 * v, "variance"),
    g_var       = prior_setting("positive", 6.25 * v, "variance"),
    h_var       = prior_setting("positive", 6.25 * v, "variance"),
    b_var       = prior_setting("positive", 1, "none"),
    nu          = prior_setting("positive", 3, "none"),
    s2          = prior_setting("positive_vector", v / 100, "variance", per = "variance"),
    nu_d        = prior_setting("positive", 3, "none"),
    s2_d        = prior_setting("positive", dev_var, "variance")
  )
)

# The error variance of an AMMI fit: one for all plots, or one per environment.
variance_choices <- c("common", "environment")

sampler_info <- function(sampler) {
  as.list(sampler_table[sampler_table$sampler == sampler, , drop = FALSE])
}

model_info <- function(model) {
  as.list(model_table[model_table$model == model, , drop = FALSE])
}

models_of <- function(family) model_table$model[model_table$family == family]

family_info <- function(family) {
  as.list(family_table[family_table$family == family, , drop = FALSE])
}

family_of_model <- function(model) model_table$family[model_table$model == model]

# The properties of a fit that decide which stored quantities mean something.
fit_properties <- function(fit) {
  info <- model_info(fit$model)
  random <- "genotype" %in% fit$random_effects
  c(genotype_effects = isTRUE(info$genotype_effects), terms = isTRUE(fit$n_terms > 0L),
    slopes = isTRUE(info$slopes), random_genotypes = random, fixed_genotypes = !random,
    cell_effects = "cell" %in% fit$random_effects)
}

# The rows of variable_table that a fit stores, and those it exports, in their order.
family_variables <- function(fit) {
  variable_table[variable_table$family == fit_family(fit), , drop = FALSE]
}

fit_variables <- function(fit) {
  vars <- stored_variables(fit)
  present <- is.na(vars$when) | fit_properties(fit)[vars$when] %in% TRUE
  vars[present, , drop = FALSE]
}

# The rows of variable_table whose draws a fit keeps (see data-keep.R).
stored_variables <- function(fit) {
  vars <- family_variables(fit)
  vars[is_kept(vars$group, fit), , drop = FALSE]
}

fit_family <- function(fit) family_table$family[match(class(fit)[1L], family_table$class)]

# The extent of every dimension a stored quantity can have.
dim_extents <- function(fit) {
  n_i <- length(fit$data$genotypes)
  n_j <- length(fit$data$environments)
  list(genotype = n_i, environment = n_j, term = fit$n_terms %||% 0L,
       variance = if (identical(fit$variance, "environment")) n_j else integer(0),
       deviation = if (identical(model_info(fit$model)$deviation, "shared")) 1L else n_i)
}

# The trailing dimensions of every quantity a fit keeps.
draw_shapes <- function(fit) {
  vars <- stored_variables(fit)
  extents <- dim_extents(fit)
  shapes <- lapply(strsplit(vars$dims, ",", fixed = TRUE), function(dims) {
    as.integer(unlist(extents[dims[!is.na(dims)]], use.names = FALSE))
  })
  stats::setNames(shapes, vars$variable)
}
