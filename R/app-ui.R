# The app's page: five steps in the order a breeder works, each a tab of the navigation
# bar. Every text that comes from the data reaches the page through Shiny's outputs and
# tags, which escape it.

app_ui <- function() {
  shiny::navbarPage(
    title = "korvane", id = "step", collapsible = TRUE,
    theme = bslib::bs_theme(version = 5),
    header = shiny::tags$head(shiny::tags$style(app_css)),
    shiny::tabPanel("1. Data", value = "data", app_data_ui()),
    shiny::tabPanel("2. Model", value = "model", app_model_ui()),
    shiny::tabPanel("3. Run", value = "run", app_run_ui()),
    shiny::tabPanel("4. Results", value = "results", app_results_ui()),
    shiny::tabPanel("5. Report", value = "report", app_report_ui())
  )
}

app_css <- "
.app-note { color: #555; font-size: 0.9em; }
.app-error { color: #a4161a; margin: 0.2em 0 0.8em 0; }
.app-warning { color: #8a5a00; margin: 0.2em 0 0.8em 0; }
.app-status { padding: 0.6em 1em; border-radius: 0.3em; margin-bottom: 1em; }
.app-status-ok { background: #e6f4ea; }
.app-status-warn { background: #fff4e0; }
.app-status-error { background: #fde8e8; }
.app-code { white-space: pre; font-family: monospace; font-size: 0.85em; }
.shiny-output-error-validation { color: #555; font-style: italic; }
"

# A message box that a server output fills: `kind` error, warning or note.
app_message_output <- function(id) shiny::uiOutput(id)

app_data_ui <- function() {
  shiny::sidebarLayout(
    shiny::sidebarPanel(
      shiny::radioButtons("source", "Trial", c("Upload a file" = "file",
                                                "Example trial (agridat)" = "example")),
      shiny::conditionalPanel(
        "input.source == 'file'",
        shiny::fileInput("file", "CSV or Excel (.xlsx) file, one row per plot",
                         accept = c(".csv", ".txt", ".tsv", ".xlsx")),
        shiny::uiOutput("sheet_choice")),
      shiny::conditionalPanel(
        "input.source == 'example'",
        shiny::selectInput("example", "Example trial", app_example_choices())),
      app_message_output("read_message"),
      shiny::selectInput("response", "Response (e.g. yield)", character(0)),
      app_message_output("response_message"),
      shiny::selectInput("genotype", "Genotype", character(0)),
      app_message_output("genotype_message"),
      shiny::selectInput("environment", "Environment", character(0)),
      app_message_output("environment_message"),
      shiny::selectInput("replicate", "Replicate or block (optional)", character(0)),
      app_message_output("replicate_message"),
      app_message_output("check_message"),
      shiny::actionButton("to_model", "Next: the model", class = "btn-primary")),
    shiny::mainPanel(
      shiny::h4("Preview"),
      DT::DTOutput("preview"))
  )
}

app_example_choices <- function() {
  stats::setNames(names(app_examples), vapply(app_examples, `[[`, "", "label"))
}

app_model_ui <- function() {
  shiny::fluidRow(shiny::column(
    7,
    shiny::radioButtons("model", "Model", app_models),
    shiny::p(class = "app-note", paste(
      "AMMI and GGE describe the interaction by multiplicative terms (read in a biplot);",
      "the stability models by each genotype's regression on the environment means.")),
    shiny::conditionalPanel(
      "input.model == 'ammi' || input.model == 'gge'",
      shiny::radioButtons("terms_mode", "Number of multiplicative terms", c(
        "Given" = "given",
        "Chosen for me by cross-validation (takes longer)" = "choose")),
      shiny::conditionalPanel(
        "input.terms_mode == 'given'",
        shiny::numericInput("n_terms", "Terms", value = 2, min = 0, max = 10, step = 1)),
      shiny::radioButtons("variance", "Error variance", c(
        "One for all environments" = "common",
        "One per environment" = "environment"))),
    shiny::radioButtons("run_length", "Run length", c(
      "Automatic: until the chains have converged" = "auto",
      "Short fixed run (a first look; may not converge)" = "short")),
    shiny::numericInput("seed", "Seed (the same seed gives the same results)", value = 1,
                        min = 1, step = 1),
    shiny::checkboxInput("increase", "Larger responses are better (as for yield)", TRUE),
    shiny::actionButton("run", "Run the analysis", class = "btn-primary"),
    app_message_output("model_message")))
}

app_run_ui <- function() {
  shiny::fluidRow(shiny::column(
    8,
    shiny::h4("Run"),
    shiny::uiOutput("run_status"),
    shiny::actionButton("cancel", "Cancel the run", class = "btn-outline-danger")))
}
