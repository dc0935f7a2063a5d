# Draws the README's picture, man/figures/README-biplot.png: the biplot of the README's
# example fit. From the repository root, with korvane installed (e.g. by tools/main.sh):
#
#   R_LIBS=$PWD/lib Rscript tools/readme_figure.R
library(korvane)
data(gauch.soy, package = "agridat")
fit <- fit_ammi(gauch.soy, response = "yield", genotype = "gen", environment = "env",
                replicate = "rep", n_terms = 2, variance = "environment", seed = 1,
                iter = "auto", progress = FALSE)
picture <- plot(fit, type = "biplot")
dir.create(file.path("man", "figures"), showWarnings = FALSE, recursive = TRUE)
ggplot2::ggsave(file.path("man", "figures", "README-biplot.png"), picture, width = 7,
                height = 6.5, dpi = 100)
