# Engines: the samplers that run the chains of a fit, one registered routine each. The
# driver knows an engine only by these functions, so a new sampler is one more engine
# file and one more entry of engine_registry(), whatever the model it serves:
#   setup(fit)                        the fixed inputs of the routine (the "job"),
#                                     from a fit with its data, settings, priors and start
#   start(init, job)                  a starting state (one of fit$inits) in the routine's form
#   call(job, state, n_iter, keep, pointwise)   run n_iter iterations from `state` with the
#                                     session's generator; the routine's raw result
#   parse(job, raw)                   the kept draws of a raw result, labelled as the fit
#                                     stores them (see variable_table)
#   state(job, draws, row)            the state a chain continues from after draw `row`

#   label                             how print() and summary() name the sampler
#   shrink_start                      whether the chains start from the shrunken classical
#                                     fit (see classical_ammi())

new_engine <- function(name, family, setup, start, call, parse, state, label = name,
                       shrink_start = FALSE) {
  engine <- list(name = name, family = family, setup = setup, start = start, call = call,
                 parse = parse, state = state)
  stopifnot(is.character(name), family %in% family_table$family,
            all(vapply(engine[-(1:2)], is.function, logical(1))),
            is.character(label), is.logical(shrink_start))
  engine$label <- label
  engine$shrink_start <- shrink_start
  structure(engine, class = "korvane_engine")
}

# Every engine, by name.
engine_registry <- function() {
  engines <- list(ammi_engine(), observed_engine(), stability_engine())
  stats::setNames(engines, vapply(engines, `[[`, character(1), "name"))
}

# The sampler of a fit: the one it names in fit$sampler, else its model's default, with
# "auto" resolved by the trial (auto_ammi_sampler()).
fit_sampler <- function(fit) {
  name <- fit$sampler %||% model_info(fit$model)$engine
  if (identical(name, "auto")) auto_ammi_sampler(fit$data) else name
}

# The engine of a fit.
fit_engine <- function(fit) engine_registry()[[fit_sampler(fit)]]

# A sampler chosen for a fit: NULL for the model's default, else the name of an engine
# that serves the fit's family, or "auto" where the model's default is to choose by the
# trial (settle_trial() then resolves it).
check_sampler <- function(sampler, fit, call = parent.frame()) {
  default <- model_info(fit$model)$engine
  if (is.null(sampler)) return(default)
  serving <- Filter(function(e) e$family == fit_family(fit), engine_registry())
  choices <- c(if (identical(default, "auto")) "auto", names(serving))
  check_choice(sampler, choices, "sampler", call = call)
}
