# The results and report pages. Each picture has a PNG download and each table is sortable
# with a CSV download (app-outputs.R).

app_results_ui <- function() {
  shiny::tagList(
    shiny::uiOutput("results_status"),
    shiny::tabsetPanel(
      id = "results_tab",
      shiny::tabPanel("Summary", value = "summary",
                      shiny::uiOutput("summary_text"),
                      shiny::uiOutput("comparison_block"),
                      app_table_ui("parameters")),
      shiny::tabPanel("Biplot", value = "biplot", app_picture_ui("biplot")),
      shiny::tabPanel("Which won where", value = "won",
                      app_picture_ui("won_plot"), app_table_ui("won_table")),
      shiny::tabPanel("Mega-environments", value = "mega",
                      app_picture_ui("mega_plot"), app_table_ui("mega_groups"),
                      app_table_ui("mega_environments")),
      shiny::tabPanel("Mean and stability", value = "stability",
                      app_picture_ui("stability_plot"), app_table_ui("stability_table")),
      shiny::tabPanel("Superiority", value = "superior",
                      shiny::sliderInput("intensity", "Selection intensity: the share of the genotypes selected",
                                         min = 0.05, max = 1, value = 0.2, step = 0.05),
                      app_picture_ui("superior_plot"), app_table_ui("superior_table")),
      shiny::tabPanel("Ranks", value = "ranks",
                      app_picture_ui("ranks_plot"), app_table_ui("ranks_table")),
      shiny::tabPanel("Predictions", value = "predict", app_predict_ui())
    )
  )
}

app_predict_ui <- function() {
  shiny::tagList(
    shiny::p(class = "app-note", paste(
      "The predicted performance of any genotype in any environment of the trial, also",
      "where it was not grown (tested = FALSE), with its 90% interval.")),
    shiny::fluidRow(
      shiny::column(4, shiny::selectizeInput("predict_genotypes", "Genotypes", NULL,
                                             multiple = TRUE)),
      shiny::column(4, shiny::selectizeInput("predict_environments", "Environments", NULL,
                                             multiple = TRUE)),
      shiny::column(4, shiny::radioButtons("predict_interval", "Interval for", c(
        "the cell mean" = "mean", "a new plot" = "prediction")))),
    app_table_ui("predictions"))
}

app_report_ui <- function() {
  shiny::fluidRow(shiny::column(
    10,
    shiny::h4("Report and tables"),
    shiny::uiOutput("report_status"),
    shiny::p(
      shiny::downloadButton("report_html", "HTML report"),
      shiny::downloadButton("report_xlsx", "Workbook (.xlsx)"),
      shiny::downloadButton("report_zip", "CSV tables (.zip)"),
      shiny::downloadButton("report_code", "R code (.R)")),
    shiny::p(class = "app-note", paste(
      "The report, the workbook and the tables use the selection intensity set on the",
      "Superiority page. The R code repeats the analysis with the same columns, options",
      "and seed, and gives the same results.")),
    shiny::h5("R code"),
    shiny::verbatimTextOutput("code")))
}
