/* Logs page: one row per earlier run, read from "/sync/list", and the
 * details of one run (its per-object outcomes from "/sync/outcomes/:id"),
 * opened from a row or by "/logs?run=<id>". Values go in as text only. */
(function (window, $) {
  'use strict';
  var vl = window.vl;

  function badge(status) { return vl.badge(vl.statusColour(status), status || ''); }

  function taskCell(task, lastOnly) {
    var $td = $('<td></td>');
    task = task || {};
    $td.append(badge(task.status));
    var text = lastOnly ? vl.lastMessage(task) : vl.taskText(task);
    if (text) $td.append($('<div class="task-text small"></div>').text(text));
    return $td;
  }

  function route(template, id) { return (template || '').replace(':syncId', encodeURIComponent(id || '')); }

  // The id of "?run=<id>" in the page address, or ''.
  function requestedRun() {
    var m = /[?&]run=([^&#]*)/.exec(window.location.search);
    if (!m) return '';
    try { return decodeURIComponent(m[1].replace(/\+/g, ' ')); } catch (e) { return ''; }
  }

  var actionColour = { failed: 'danger', held: 'warning', deleted: 'secondary', suspended: 'warning',
    created: 'success', updated: 'info', reactivated: 'success' };

  // ---- the details of one run

  function Details($page) {
    var self = this;
    var $panel = $('#run-details');
    var $rows = $('#details-rows');
    var $search = $('#details-search');
    var shownId = '';

    function applySearch() {
      var q = $.trim($search.val() || '').toLowerCase();
      var shown = 0;
      $rows.children('tr').each(function () {
        var $tr = $(this);
        var hit = !q || ($tr.attr('data-name') || '').toLowerCase().indexOf(q) !== -1 ||
          ($tr.attr('data-external-id') || '').toLowerCase().indexOf(q) !== -1;
        $tr.toggleClass('d-none', !hit);
        if (hit) shown++;
      });
      $('#details-note').text(q && shown === 0 ? 'No object matches the search.' : '');
    }

    function render(out) {
      var objects = Array.isArray(out.objects) ? out.objects : [];
      $rows.empty();
      objects.forEach(function (o) {
        var $tr = $('<tr class="outcome-row"></tr>').attr('data-action', o.action || '')
          .attr('data-name', o.name || '').attr('data-external-id', o.externalId || '');
        if (o.action === 'failed') $tr.addClass('table-danger');
        $tr.append($('<td></td>').text(o.kind || ''));
        $tr.append($('<td class="outcome-name"></td>').text(o.name || ''));
        $tr.append($('<td class="outcome-id small text-monospace"></td>').text(o.externalId || ''));
        $tr.append($('<td class="outcome-action"></td>').append(vl.badge(actionColour[o.action] || 'info', o.action || '')));
        $tr.append($('<td class="outcome-status"></td>').text(o.status ? String(o.status) : ''));
        var detail = o.error || (o.deleteAfter ? 'to be deleted after ' + o.deleteAfter : '');
        $tr.append($('<td class="outcome-error small"></td>').text(detail));
        $rows.append($tr);
      });
      var failed = objects.filter(function (o) { return o.action === 'failed'; }).length;
      var parts = [objects.length + ' listed', failed + ' failed', (Number(out.unchanged) || 0) + ' unchanged (not listed)'];
      if (Number(out.omitted) > 0) {
        parts.push(out.omitted + ' more left out: at most ' + out.limit + ' are kept, failures first');
      }
      $('#details-summary').text(parts.join(' · '));
      if (!objects.length) $('#details-note').text('This run changed no object.');
      applySearch();
    }

    // Opens the panel on run `id`; `run` (the list's record, if known)
    // gives the header its start time and status.
    self.open = function (id, run) {
      shownId = id;
      $panel.removeClass('d-none').attr('data-sync-id', id);
      $rows.empty();
      $('#details-note').text('');
      $('#details-summary').text('Loading…');
      $('#details-csv').attr('href', route($page.attr('data-outcomes-route'), id) + '/csv');
      $('#details-run-start').text(run ? vl.formatTime((run.time || {}).startTime) : id);
      $('#details-run-status').empty().append(run ? badge(run.status) : '');
      $.ajax({ url: route($page.attr('data-outcomes-route'), id), method: 'GET', dataType: 'text' })
        .done(function (answer) {
          if (shownId !== id) return;
          if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
          var out;
          try { out = JSON.parse(answer); } catch (e) { out = null; }
          if (!out) { $('#details-summary').text('The details could not be read.'); return; }
          render(out);
        })
        .fail(function (xhr) {
          if (shownId !== id) return;
          var text = 'The details could not be read.';
          try { text = JSON.parse(xhr.responseText).error || text; } catch (e) { /* the default text */ }
          $('#details-summary').text(text);
        });
    };

    self.close = function () {
      shownId = '';
      $panel.addClass('d-none');
      if (window.history && window.history.replaceState) window.history.replaceState(null, '', window.location.pathname);
    };

    $search.on('input', applySearch);
    $('#details-close').on('click', self.close);
  }

  $(function () {
    var $page = $('#logs-page');
    if (!$page.length) return;
    var logRoute = $page.attr('data-log-route');
    var detailsRoute = $page.attr('data-details-route');
    var details = new Details($page);
    var byId = {};

    function showDetails(id) {
      details.open(id, byId[id]);
      if (window.history && window.history.replaceState) window.history.replaceState(null, '', route(detailsRoute, id));
      var panel = document.getElementById('run-details');
      if (panel && panel.scrollIntoView) panel.scrollIntoView();
    }

    // Links to a run's details open the panel in place.
    $page.on('click', 'a.details-link, a.failed-link', function (e) {
      var id = $(this).closest('tr').attr('data-sync-id');
      if (!id) return;
      e.preventDefault();
      showDetails(id);
    });

    var asked = requestedRun();
    $.ajax({ url: $page.attr('data-list-route'), method: 'GET', dataType: 'text' }).done(function (answer) {
      if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
      var list;
      try { list = JSON.parse(answer); } catch (e) { return; }
      var runs = (list && Array.isArray(list.syncMetaData)) ? list.syncMetaData : [];
      var $rows = $('#logs-rows');
      runs.forEach(function (run) {
        var tasks = run.syncTasks || {};
        var time = run.time || {};
        if (run.id) byId[run.id] = run;
        var $tr = $('<tr class="log-row"></tr>').attr('data-sync-id', run.id || '');
        $tr.append($('<td></td>').text(vl.formatTime(time.startTime)));
        $tr.append($('<td></td>').text(vl.formatDuration(time.runtimeSeconds)));
        $tr.append($('<td></td>').append(badge(run.status)));
        $tr.append(taskCell(tasks.gatherData, true));
        $tr.append(taskCell(tasks.addUpdateGroups));
        $tr.append(taskCell(tasks.addUpdateUsers));
        $tr.append(taskCell(tasks.deleteGroups));
        $tr.append(taskCell(tasks.deleteUsers));
        var detailsHref = route(detailsRoute, run.id);
        $tr.append($('<td class="counts-cell small"></td>').append(vl.runCounts(run.counts, detailsHref)));
        var $details = $('<a class="details-link text-nowrap" title="Objects of this run"><i class="fas fa-list"></i> Details</a>')
          .attr('href', detailsHref);
        $tr.append($('<td></td>').append($details));
        var $link = $('<a class="log-link" title="Download log"><i class="fas fa-file-download"></i></a>')
          .attr('href', route(logRoute, run.id));
        $tr.append($('<td></td>').append($link));
        $rows.append($tr);
      });
      if (asked) details.open(asked, byId[asked]);
    });
  });
}(window, jQuery));
