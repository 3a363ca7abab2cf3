/* Status page: live progress from the event stream, the next scheduled
 * sync, the schedule switch and the manual start. */
(function (window, $) {
  'use strict';
  var vl = window.vl;

  $(function () {
    var $page = $('#status-page');
    if (!$page.length) return;
    var nextRoute = $page.attr('data-next-sync-route');
    var $start = $('#start-sync');
    var $switch = $('#schedule-switch');

    function showNextSync(next) {
      if (!next || typeof next !== 'object') return;
      $('#next-sync-date').text(vl.formatTime(next.date));
      $('#next-sync-interval').text(next.interval === undefined ? '' : String(next.interval));
      $switch.prop('checked', !!next.scheduleEnabled);
    }

    function readNextSync() {
      $.ajax({ url: nextRoute, method: 'GET', dataType: 'text' }).done(function (answer) {
        if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
        try { showNextSync(JSON.parse(answer)); } catch (e) { /* not JSON: leave as is */ }
      });
    }

    function setTaskBadge(name, task) {
      var $b = $('#task-' + name);
      var status = (task && task.status) || 'Not Started';
      vl.setColour($b, 'badge', status);
      $b.text(status);
      $('#task-' + name + '-text').text(vl.taskText(task));
    }

    function showRun(run) {
      var tasks = run.syncTasks || {};
      var percent = Number(run.percentComplete) || 0;
      var $status = $('#sync-status');
      if (percent <= 0) {
        vl.setColour($status, 'badge', run.status);
        $status.text(run.status || '');
      }
      var gather = tasks.gatherData || {};
      var items = Number(gather.items) || 0;
      var width = items > 0 ? Math.round((Number(gather.processedItems) || 0) * 100 / items) : 0;
      var $gather = $('#gather-bar');
      $gather.css('width', width + '%');
      vl.setColour($gather, 'bg', gather.status);
      $('#gather-text').text(vl.lastMessage(gather));

      var $bar = $('#sync-bar');
      var shown = Math.max(0, Math.min(100, Math.round(percent)));
      $bar.css('width', shown + '%').text(shown + '%').attr('aria-valuenow', shown);
      vl.setColour($bar, 'bg', run.status);
      var time = run.time || {};
      $('#sync-start').text(vl.formatTime(time.startTime));
      $('#sync-duration').text(vl.formatDuration(time.runtimeSeconds));
      $('#sync-status-text').text(vl.messages(run.statusMessage).join('\n'));

      setTaskBadge('addUpdateGroups', tasks.addUpdateGroups);
      setTaskBadge('addUpdateUsers', tasks.addUpdateUsers);
      setTaskBadge('deleteGroups', tasks.deleteGroups);
      setTaskBadge('deleteUsers', tasks.deleteUsers);

      if (percent >= 100) {
        vl.setColour($status, 'badge', run.status);
        $status.text(run.status || '');
        $start.prop('disabled', false);
        readNextSync();
      } else if (percent > 0) {
        $start.prop('disabled', true);
      }
    }

    var source = null;
    if (window.EventSource) {
      source = new window.EventSource($page.attr('data-status-route'));
      source.onmessage = function (event) {
        var run;
        try { run = JSON.parse(event.data); } catch (e) { return; }
        if (run && typeof run === 'object') showRun(run);
      };
    }
    $(window).on('beforeunload', function () { if (source) source.close(); });
    readNextSync();

    $start.on('click', function () {
      $start.prop('disabled', true);
      $.ajax({ url: $page.attr('data-sync-route'), method: 'POST', dataType: 'text' })
        .done(function (answer) {
          if (vl.isSignInPage(answer)) vl.toSignIn();
        })
        .fail(function (xhr) {
          // The run did not start: no event will ever report it complete.
          $start.prop('disabled', false);
          var $status = $('#sync-status');
          vl.setColour($status, 'badge', 'Failed');
          $status.text('Failed');
          $('#sync-status-text').text(vl.errorOf(xhr) || $.trim(xhr.responseText || ''));
        });
    });

    $switch.on('change', function () {
      $.ajax({ url: $page.attr('data-toggle-route'), method: 'POST', dataType: 'text' }).done(function (answer) {
        if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
        try { showNextSync(JSON.parse(answer)); } catch (e) { /* leave as is */ }
      });
    });
  });
}(window, jQuery));
