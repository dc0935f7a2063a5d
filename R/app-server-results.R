# The Results step: the decisions computed from the fit as the page asks for them, each
# view through app_picture_server() and app_table_server().

app_results_server <- function(input, output, session, state) {
  fit <- shiny::reactive(shiny::req(state$result$fit))
  increase <- shiny::reactive(isTRUE(state[["choices"]]$increase))
  intensity <- shiny::debounce(shiny::reactive(input$intensity), 250)
  won <- shiny::reactive(which_won_where(fit(), increase = increase()))
  mega <- shiny::reactive(mega_environments(won()))
  superior <- shiny::reactive(prob_superior(fit(), intensity = intensity(),
                                            increase = increase()))
  ranks <- shiny::reactive(app_rank_probabilities(fit(), increase()))
  convergence <- shiny::reactive(if (!is.null(state$result$fit)) app_convergence(fit()))
  output$results_status <- shiny::renderUI(app_results_status(convergence()))
  output$summary_text <- shiny::renderUI(app_summary_text(shiny::req(convergence())))
  output$comparison_block <- shiny::renderUI({
    if (!is.null(state$result$comparison)) {
      shiny::tagList(shiny::h5("Number of terms"), app_picture_ui("comparison_plot", "360px"),
                     app_table_ui("comparison_table"))
    }
  })
  app_picture_server("comparison_plot", shiny::reactive(plot(shiny::req(state$result$comparison))),
                     "term-comparison")
  app_table_server("comparison_table", shiny::reactive(shiny::req(state$result$comparison)$table),
                   "term-comparison")
  app_table_server("parameters", shiny::reactive(shiny::req(convergence())$parameters), "summary",
                   "Posterior summary of the main parameters")
  app_picture_server("biplot", shiny::reactive(app_biplot(fit(), state)), "biplot")
  app_picture_server("won_plot", shiny::reactive(plot(won())), "which-won-where")
  app_table_server("won_table", shiny::reactive(won()$winner), "which-won-where",
                   "The most probable winner of each environment")
  app_picture_server("mega_plot", shiny::reactive(plot(mega())), "mega-environments")
  app_table_server("mega_groups", shiny::reactive(mega()$groups), "mega-environment-groups",
                   "Mega-environments")
  app_table_server("mega_environments", shiny::reactive(mega()$environments),
                   "mega-environments", "Environments")
  app_stability_views(fit, superior, state)
  app_picture_server("superior_plot", shiny::reactive(plot(superior())), "superiority")
  app_table_server("superior_table", shiny::reactive(superior()$overall), "superiority",
                   "Probability of being among the selected genotypes")
  app_picture_server("ranks_plot", shiny::reactive(plot(ranks())), "ranks")
  app_table_server("ranks_table", shiny::reactive(ranks()$ranks), "ranks", "Ranks")
  app_predict_server(input, session, fit, won, shiny::reactive(shiny::req(state[["choices"]])))
}

app_stability_views <- function(fit, superior, state) {
  ammi <- shiny::reactive(app_is_ammi(shiny::req(state[["choices"]])))
  app_picture_server("stability_plot", shiny::reactive(
    app_plot_fit(fit(), app_view_types(state[["choices"]]$model, fit()$n_terms)$stability)),
    "mean-stability")
  app_table_server("stability_table", shiny::reactive(
    if (ammi()) stability_index(fit())$table else superior()$overall),
    "mean-stability", "Mean and stability")
}

app_biplot <- function(fit, state) {
  choices <- state[["choices"]]
  if (!app_is_ammi(choices)) {
    shiny::validate(paste("A stability model has no biplot: see Mean and stability for",
                          "each genotype's mean against its slope."))
  }
  type <- app_view_types(choices$model, fit$n_terms)$biplot
  if (is.null(type)) {
    shiny::validate("The model has no multiplicative terms, so there is no biplot.")
  }
  app_plot_fit(fit, type)
}
