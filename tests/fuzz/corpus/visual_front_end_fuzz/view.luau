return function() return ui.column { ui.text "hi", gap = 1_000 } end
