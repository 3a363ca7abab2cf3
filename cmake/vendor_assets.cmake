# Third-party browser files, installed by npm at the versions pinned in
# package-lock.json and embedded under these names: "<name>=<path under node_modules>".
set(VENDOR_ASSETS
  "static/css/bootstrap-default.min.css=bootstrap/dist/css/bootstrap.min.css"
  "static/js/jquery-3.4.1.min.js=jquery/dist/jquery.min.js"
  "static/js/bootstrap.bundle.min.js=bootstrap/dist/js/bootstrap.bundle.min.js"
  "static/fonts/Source_Sans_Pro/OFL.txt=source-sans-pro/LICENSE.md"
  "static/fonts/Source_Code_Pro/OFL.txt=source-code-pro/LICENSE.md"
)
foreach(style brands-400 regular-400 solid-900)
  foreach(ext eot svg ttf woff woff2)
    list(APPEND VENDOR_ASSETS "static/icon/webfonts/fa-${style}.${ext}=@fortawesome/fontawesome-free/webfonts/fa-${style}.${ext}")
  endforeach()
endforeach()
foreach(face Black BlackIt Bold BoldIt ExtraLight ExtraLightIt It Light LightIt Regular Semibold SemiboldIt)
  list(APPEND VENDOR_ASSETS "static/fonts/Source_Sans_Pro/SourceSansPro-${face}.ttf=source-sans-pro/TTF/SourceSansPro-${face}.ttf")
endforeach()
foreach(face Black BlackIt Bold BoldIt ExtraLight ExtraLightIt It Light LightIt Medium MediumIt Regular Semibold SemiboldIt)
  list(APPEND VENDOR_ASSETS "static/fonts/Source_Code_Pro/SourceCodePro-${face}.ttf=source-code-pro/TTF/SourceCodePro-${face}.ttf")
endforeach()
# The icon stylesheets sit in "icon/" beside "icon/webfonts/": their font
# addresses are rewritten from "../webfonts/" to "webfonts/" when embedded.
set(VENDOR_REWRITTEN_ASSETS
  "static/icon/all.css=@fortawesome/fontawesome-free/css/all.css"
  "static/icon/all.min.css=@fortawesome/fontawesome-free/css/all.min.css"
)
# The Bootswatch themes import their web fonts from a public font service;
# the pages must work offline and tell no one of the visit, so the import is
# stripped when they are embedded (the pages set their own embedded fonts).
set(VENDOR_THEME_ASSETS
  "static/css/bootstrap-pulse.min.css=bootswatch/dist/pulse/bootstrap.min.css"
  "static/css/bootstrap-yeti.min.css=bootswatch/dist/yeti/bootstrap.min.css"
  "static/css/bootstrap-material.min.css=bootswatch/dist/materia/bootstrap.min.css"
  "static/css/bootstrap-simple.min.css=bootswatch/dist/simplex/bootstrap.min.css"
  "static/css/bootstrap-dark.min.css=bootswatch/dist/darkly/bootstrap.min.css"
  "static/css/bootstrap-jetblack.min.css=bootswatch/dist/cyborg/bootstrap.min.css"
  "static/css/bootstrap-solarized.min.css=bootswatch/dist/solar/bootstrap.min.css"
)
