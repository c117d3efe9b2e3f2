// Before the first paint, so that night mode never flashes white.
try {
    if (localStorage.getItem('tidewell.nuit') === '1') document.documentElement.dataset.theme = 'nuit';
} catch (e) { /* storage refused: day mode */ }
