/* Logs page: one row per earlier run, read from "/sync/list". */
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

  $(function () {
    var $page = $('#logs-page');
    if (!$page.length) return;
    var logRoute = $page.attr('data-log-route');
    $.ajax({ url: $page.attr('data-list-route'), method: 'GET', dataType: 'text' }).done(function (answer) {
      if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
      var list;
      try { list = JSON.parse(answer); } catch (e) { return; }
      var runs = (list && Array.isArray(list.syncMetaData)) ? list.syncMetaData : [];
      var $rows = $('#logs-rows');
      runs.forEach(function (run) {
        var tasks = run.syncTasks || {};
        var time = run.time || {};
        var $tr = $('<tr class="log-row"></tr>').attr('data-sync-id', run.id || '');
        $tr.append($('<td></td>').text(vl.formatTime(time.startTime)));
        $tr.append($('<td></td>').text(vl.formatDuration(time.runtimeSeconds)));
        $tr.append($('<td></td>').append(badge(run.status)));
        $tr.append(taskCell(tasks.gatherData, true));
        $tr.append(taskCell(tasks.addUpdateGroups));
        $tr.append(taskCell(tasks.addUpdateUsers));
        $tr.append(taskCell(tasks.deleteGroups));
        $tr.append(taskCell(tasks.deleteUsers));
        var href = logRoute.replace(':syncId', encodeURIComponent(run.id || ''));
        $tr.append($('<td class="counts-cell small"></td>').append(vl.runCounts(run.counts, href)));
        var $link = $('<a class="log-link" title="Download log"><i class="fas fa-file-download"></i></a>').attr('href', href);
        $tr.append($('<td></td>').append($link));
        $rows.append($tr);
      });
    });
  });
}(window, jQuery));
