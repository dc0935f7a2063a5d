# Predictions for any genotype in any environment of the trial, tested or not.

app_predict_server <- function(input, session, fit, won, choices) {
  labels <- shiny::reactive(dimnames(stats::fitted(fit())))
  shiny::observeEvent(labels(), {
    lab <- labels()
    shiny::updateSelectizeInput(session, "predict_genotypes", choices = lab[[1L]],
                                selected = utils::head(lab[[1L]], 10L), server = TRUE)
    shiny::updateSelectizeInput(session, "predict_environments", choices = lab[[2L]],
                                selected = utils::head(lab[[2L]], 10L), server = TRUE)
  })
  pairs <- shiny::reactive({
    lab <- labels()
    genotypes <- intersect(input$predict_genotypes, lab[[1L]])
    environments <- intersect(input$predict_environments, lab[[2L]])
    shiny::validate(shiny::need(length(genotypes) && length(environments),
                                "Choose at least one genotype and one environment."))
    expand.grid(genotype = genotypes, environment = environments, stringsAsFactors = FALSE)
  })
  app_table_server("predictions", shiny::reactive({
    grid <- pairs()
    newdata <- stats::setNames(grid, c(choices()$genotype, choices()$environment))
    out <- app_predict(fit(), newdata, input$predict_interval, app_level)
    out$tested <- won()$tested[cbind(grid$genotype, grid$environment)]
    out
  }), "predictions", "Predictions with 90% intervals")
}
