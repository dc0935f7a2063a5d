# Pictures and tables of the results pages, as small Shiny modules: a picture with a PNG
# download, a sortable table (DT, its cells escaped) with a CSV download. A view that
# cannot be made says why in plain words instead of showing R's error.

app_picture_ui <- function(id, height = "560px") {
  ns <- shiny::NS(id)
  shiny::tagList(shiny::plotOutput(ns("plot"), height = height),
                 shiny::downloadButton(ns("png"), "Download PNG", class = "btn-sm"),
                 shiny::br(), shiny::br())
}

# `make` is a reactive expression giving a ggplot (or an error for the page).
app_picture_server <- function(id, make, name) {
  shiny::moduleServer(id, function(input, output, session) {
    output$plot <- shiny::renderPlot({
      picture <- app_view(make)
      app_guard(print(picture))
    }, res = 96)
    output$png <- shiny::downloadHandler(
      filename = function() paste0(name, ".png"),
      content = function(file) {
        picture <- app_view(make)
        ggplot2::ggsave(file, picture, width = 9, height = 7, dpi = 120, bg = "white",
                        device = "png")
      })
  })
}

app_table_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(shiny::uiOutput(ns("title")), DT::DTOutput(ns("table")),
                 shiny::downloadButton(ns("csv"), "Download CSV", class = "btn-sm"),
                 shiny::br(), shiny::br())
}

# `make` is a reactive expression giving a data frame; `title` a heading.
app_table_server <- function(id, make, name, title = NULL) {
  shiny::moduleServer(id, function(input, output, session) {
    output$title <- shiny::renderUI(if (!is.null(title)) shiny::h5(title))
    output$table <- DT::renderDT({
      table <- app_view(make)
      DT::datatable(app_round(table), rownames = FALSE, escape = TRUE,
                    options = list(pageLength = 10, scrollX = TRUE))
    })
    output$csv <- shiny::downloadHandler(
      filename = function() paste0(name, ".csv"),
      content = function(file) utils::write.csv(app_view(make), file, row.names = FALSE))
  })
}

# The value of a reactive view, or the reason it cannot be shown as a validation message
# (which Shiny shows in place of the output, as text).
app_view <- function(make) {
  app_guard(make())
}

# One handler: an error raised again from one of several handlers of a tryCatch() would be
# caught by the handlers listed after it.
app_guard <- function(expr) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, c("shiny.silent.error", "validation"))) stop(e)
    shiny::validate(shiny::need(FALSE, app_error_text(e)))
  })
}

app_round <- function(table) {
  numeric <- vapply(table, is.double, logical(1))
  table[numeric] <- lapply(table[numeric], signif, digits = 4)
  table
}
