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

// Redraws the chart of the last ten minutes every five seconds: the station draws it
// ("/velvaronix/status.svg", a few kilobytes) and this puts the new one in place of the old.
// The chart moves by one unit a second, so a fresh one each five seconds is smooth enough,
// and the station draws it only while someone looks.
(function () {
  function redraw() {
    fetch('/velvaronix/status.svg', {cache: 'no-store'})
      .then(function (answer) {
        if (!answer.ok) throw new Error(answer.status);
        return answer.text();
      })
      .then(function (text) {
        var old = document.getElementById('chart');
        var holder = document.createElement('div');
        holder.innerHTML = text;
        var chart = holder.querySelector('svg');
        if (old && chart) old.replaceWith(chart);
      })
      .catch(function () {})
      .then(function () { setTimeout(redraw, 5000); });
  }
  if (document.getElementById('chart')) setTimeout(redraw, 5000);
})();
