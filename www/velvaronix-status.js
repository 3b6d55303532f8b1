// Refreshes the on-air status page about once a second. The station writes every text the
// page shows; status.json carries them under "display", by the id of the element that shows
// each, and this only puts them in place.
(function () {
  function $(id) { return document.getElementById(id); }
  function show(status) {
    var display = status.display;
    for (var id in display.texts) {
      if ($(id)) $(id).textContent = display.texts[id];
    }
    $('onairstate').className = status.on_air ? 'on' : 'off';
    $('header').className = status.on_air ? 'on' : 'off';
    $('meterrest').style.width = display.meter_rest + '%';
    $('meter').setAttribute('aria-valuenow', display.meter_value);
  }
  function refresh() {
    fetch('/velvaronix/status.json', {cache: 'no-store'})
      .then(function (answer) { return answer.json(); })
      .then(show)
      .catch(function () {
        $('onairstate').className = 'off';
        $('header').className = 'off';
        $('onairstate').textContent = 'No answer from the station';
      })
      .then(function () { setTimeout(refresh, 1000); });
  }
  setTimeout(refresh, 1000);
})();
