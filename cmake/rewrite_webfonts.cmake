# Copies IN to OUT with the icon fonts' "../webfonts/" addresses made
# relative to the stylesheet's own folder.
file(READ ${IN} text)
string(REPLACE "../webfonts/" "webfonts/" text "${text}")
file(WRITE ${OUT} "${text}")
